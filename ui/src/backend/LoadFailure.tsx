import { useState } from 'react';
import { useStationAuth } from '../auth/auth';
import { isRenewalFailure } from '../auth/renewal';
import './loadFailure.css';

// A list whose last read failed: what could not be loaded, the failure's own
// text, and a way to try again at once. Shown instead of the list's empty
// text, so an outage never looks like an empty queue. A read that never left
// because the sign-in could not be renewed says so, and offers a new sign-in
// beside the retry.
export function LoadFailure(props: { what: string; message: string; retrying?: boolean; onRetry(): void }) {
  const renewal = isRenewalFailure(props.message);
  return (
    <div className="error-box load-failure" data-testid="load-failure">
      <p className="load-failure-text">
        {renewal ? `${props.what} are not shown. ${props.message}` : `${props.what} could not be loaded: ${props.message}`}
      </p>
      {renewal && <SignInAgain />}
      <button type="button" className="small" disabled={props.retrying} onClick={props.onRetry}>
        {props.retrying ? 'Retrying...' : 'Retry'}
      </button>
    </div>
  );
}

// Starts a sign-in while the old one is still held: its completion reloads
// the UI with the new tokens.
function SignInAgain() {
  const { loginWithLocalServer } = useStationAuth();
  const [starting, setStarting] = useState(false);
  const start = () => {
    setStarting(true);
    // A start that failed has told the operator why.
    loginWithLocalServer()
      .catch(() => undefined)
      .finally(() => setStarting(false));
  };
  return (
    <button type="button" className="small" disabled={starting} onClick={start}>
      Sign in again
    </button>
  );
}
