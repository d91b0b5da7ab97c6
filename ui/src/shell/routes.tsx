import type { RouteObject } from 'react-router';
import { FlashPage } from '../pages/flash';
import { HomePage } from '../pages/home';
import { KelvoPage } from '../pages/kelvo';
import { LogsPage } from '../pages/logs';
import { NvmePage } from '../pages/nvme';
import { SettingsPage } from '../pages/settings';
import { AppLayout } from './AppLayout';
import { NotFoundPage } from './NotFoundPage';

export const routes: RouteObject[] = [
  {
    element: <AppLayout />,
    children: [
      { path: '/', element: <HomePage /> },
      { path: '/flash', element: <FlashPage /> },
      { path: '/flash-kelvo', element: <KelvoPage /> },
      { path: '/nvme', element: <NvmePage /> },
      { path: '/settings', element: <SettingsPage /> },
      { path: '/logs', element: <LogsPage /> },
    ],
  },
  { path: '*', element: <NotFoundPage /> },
];
