import './loadFailure.css';

// A list whose last read failed: what could not be loaded, the failure's own
// text, and a way to try again at once. Shown instead of the list's empty
// text, so an outage never looks like an empty queue.
export function LoadFailure(props: { what: string; message: string; retrying?: boolean; onRetry(): void }) {
  return (
    <div className="error-box load-failure" data-testid="load-failure">
      <p className="load-failure-text">
        {props.what} could not be loaded: {props.message}
      </p>
      <button type="button" className="small" disabled={props.retrying} onClick={props.onRetry}>
        {props.retrying ? 'Retrying...' : 'Retry'}
      </button>
    </div>
  );
}
