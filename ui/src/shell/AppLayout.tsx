import { useContext } from 'react';
import { Outlet } from 'react-router';
import { useStationAuth } from '../auth/auth';
import { ErrorToast } from './ErrorToast';
import { NavBar } from './NavBar';
import { SignInCard, SignInCardDrawnAbove } from './SignInCard';

// The sign-in gate around the six pages.
export function AppLayout() {
  const { isLoading, isAuthenticated } = useStationAuth();
  const cardAbove = useContext(SignInCardDrawnAbove);
  if (isLoading) return <div className="center-screen">Loading...</div>;
  if (!isAuthenticated) return cardAbove ? null : <SignInCard />;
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
