import { createContext, useState } from 'react';
import { useStationAuth } from '../auth/auth';

// True below a layout that draws the card itself, so a gate under it draws
// no second one.
export const SignInCardDrawnAbove = createContext(false);

// The card a signed-out operator sees, on the first screen and after a sign-out.
export function SignInCard() {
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
    <main className="center-screen">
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
    </main>
  );
}
