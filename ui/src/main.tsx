import '@fontsource/inter/400.css';
import '@fontsource/inter/600.css';
import '@fontsource/jetbrains-mono/400.css';
import './styles.css';
import { createRoot } from 'react-dom/client';
import { createBrowserRouter, RouterProvider } from 'react-router';
import { RootLayout } from './shell/RootLayout';
import { routes } from './shell/routes';

const router = createBrowserRouter(routes);

createRoot(document.getElementById('root')!).render(
  <RootLayout>
    <RouterProvider router={router} />
  </RootLayout>,
);
