import type { RouteObject } from 'react-router';
import { AppLayout } from './AppLayout';
import { NotFoundPage } from './NotFoundPage';

// Each page is its own chunk, fetched when its route is first shown: the
// bundle a load starts with holds the shell and the providers only.
export const routes: RouteObject[] = [
  {
    element: <AppLayout />,
    children: [
      { path: '/', lazy: async () => ({ Component: (await import('../pages/home')).HomePage }) },
      { path: '/flash', lazy: async () => ({ Component: (await import('../pages/flash')).FlashPage }) },
      { path: '/flash-kelvo', lazy: async () => ({ Component: (await import('../pages/kelvo')).KelvoPage }) },
      { path: '/nvme', lazy: async () => ({ Component: (await import('../pages/nvme')).NvmePage }) },
      { path: '/settings', lazy: async () => ({ Component: (await import('../pages/settings')).SettingsPage }) },
      { path: '/logs', lazy: async () => ({ Component: (await import('../pages/logs')).LogsPage }) },
    ],
  },
  { path: '*', element: <NotFoundPage /> },
];
