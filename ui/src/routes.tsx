import type { RouteObject } from 'react-router';
import { AppLayout } from './AppLayout';
import { FlashPage, HomePage, KelvoPage, LogsPage, NotFoundPage, NvmePage, SettingsPage } from './pages';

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
