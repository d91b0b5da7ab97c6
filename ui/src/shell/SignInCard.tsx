import { createContext, useState } from 'react';
import { useStationAuth } from '../auth/auth';

// True below a layout that draws the card itself, so a gate under it draws
// no second one.
export const SignInCardDrawnAbove = createContext(false);

// The card a signed-out operator sees, on the first screen and after a sign-out.
// While a started sign-in waits for the browser, "Cancel" ends it.
export function SignInCard() {
  const { loginWithLocalServer, signInWaiting, signInExpired, cancelSignIn } = useStationAuth();
  const [opening, setOpening] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const signIn = async () => {
    setOpening(true);
    try {
      await loginWithLocalServer();
    } catch {
      // The sign-in has told the operator why; the button is usable again.
    }
    setOpening(false);
  };
  const cancel = async () => {
    setCancelling(true);
    try {
      await cancelSignIn();
    } finally {
      setCancelling(false);
    }
  };
  const busy = opening || signInWaiting;
  return (
    <main className="center-screen">
      <div className="card sign-in">
        <img src="/maelo.webp" alt="Zorvik Maelo Table" width={72} height={72} />
        <h1>Zorvik Maelo Table</h1>
        <p>Sign in to manage and authorize devices</p>
        {signInExpired && !busy && <p role="status">The sign-in was not completed within 10 minutes.</p>}
        <button type="button" className="primary full" disabled={busy} onClick={signIn}>
          {busy ? (
            <>
              <span className="spinner" /> Opening browser...
            </>
          ) : (
            'Sign In'
          )}
        </button>
        {signInWaiting && (
          <button type="button" className="secondary full" style={{ marginTop: 8 }} disabled={cancelling} onClick={cancel}>
            Cancel
          </button>
        )}
      </div>
    </main>
  );
}
