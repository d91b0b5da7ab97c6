// The home page: pending approval and return to assembly on the left, the QA
// trolley on the right. Each list query has one reader, so its interval
// fetch runs once per period.
import './home.css';
import { PendingPanel } from './PendingPanel';
import { useDistributions, useListFailure, usePendingDevices } from './queries';
import { ReturnPanel } from './ReturnPanel';
import { TrolleyPanel } from './TrolleyPanel';

export function HomePage() {
  const pending = usePendingDevices();
  const distributions = useDistributions();
  const pendingFailure = useListFailure(pending);
  const choicesFailure = useListFailure(distributions);
  // A list that failed shows its failure while it is fetched again.
  const loading = (pending.isLoading && !pendingFailure) || (distributions.isLoading && !choicesFailure);
  return (
    <div className="home">
      <h1 className="visually-hidden">Home</h1>
      <div className="home-left">
        {loading ? (
          <section className="card home-card">
            <header className="home-card-head">
              <h2>Pending Approval</h2>
            </header>
            <p className="empty">Loading...</p>
          </section>
        ) : (
          <>
            <PendingPanel
              pendingDevices={pending.data}
              pendingUpdatedAt={pending.dataUpdatedAt}
              pendingFailure={pendingFailure}
              choices={distributions.data}
              choicesFailure={choicesFailure}
            />
            <ReturnPanel />
          </>
        )}
      </div>
      <div className="home-right">
        <TrolleyPanel />
      </div>
    </div>
  );
}
