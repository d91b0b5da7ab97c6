import '@fontsource/inter/400.css';
import '@fontsource/inter/600.css';
import '@fontsource/jetbrains-mono/400.css';
import './styles.css';
import { createRoot } from 'react-dom/client';
import { StartLayout } from './shell/StartLayout';

createRoot(document.getElementById('root')!).render(<StartLayout />);
