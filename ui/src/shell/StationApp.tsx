import { createBrowserRouter, RouterProvider } from 'react-router';
import { RootLayout } from './RootLayout';
import { routes } from './routes';

// Everything but the first screen's sign-in card: the state, the router and
// the pages, in a chunk of its own.
const router = createBrowserRouter(routes);

export default function StationApp() {
  return (
    <RootLayout>
      <RouterProvider router={router} />
    </RootLayout>
  );
}
