import { Outlet } from 'react-router';
import { useStationAuth } from '../auth/auth';
import { ErrorToast } from './ErrorToast';
import { NavBar } from './NavBar';
import { SignInCard } from './SignInCard';

// The sign-in gate around the six pages.
export function AppLayout() {
  const { isLoading, isAuthenticated } = useStationAuth();
  if (isLoading) return <div className="center-screen">Loading...</div>;
  if (!isAuthenticated) return <SignInCard />;
  return (
    <div className="app-column">
      <NavBar />
      <main className="page-area">
        <Outlet />
      </main>
      <ErrorToast />
    </div>
  );
}
