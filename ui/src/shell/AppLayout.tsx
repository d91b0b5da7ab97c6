import { useState } from 'react';
import { Outlet } from 'react-router';
import { useStationAuth } from '../auth/auth';
import { ErrorToast } from './ErrorToast';
import { NavBar } from './NavBar';

function SignInCard() {
  const { loginWithLocalServer } = useStationAuth();
  const [opening, setOpening] = useState(false);
  const signIn = async () => {
    setOpening(true);
    try {
      await loginWithLocalServer();
    } catch {
      // The sign-in has told the operator why; the button is usable again.
      setOpening(false);
    }
  };
  return (
    <div className="center-screen">
      <div className="card sign-in">
        <img src="/maelo.webp" alt="Zorvik Maelo Table" width={72} height={72} />
        <h1>Zorvik Maelo Table</h1>
        <p>Sign in to manage and authorize devices</p>
        <button type="button" className="primary full" disabled={opening} onClick={signIn}>
          {opening ? (
            <>
              <span className="spinner" /> Opening browser...
            </>
          ) : (
            'Sign In'
          )}
        </button>
      </div>
    </div>
  );
}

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
