// How a page that needs the daemon shows its presence: the notice while it
// cannot be reached, the mark on a list that is only as last seen, and the
// reason given with every action it disables.
import { useEffect, useSyncExternalStore } from 'react';
import { DAEMON_UNREACHABLE } from '../bridge/bridge';
import { clockTime } from '../shared/format';
import { daemonPresence, type PresenceState } from './daemonPresence';

export { DAEMON_UNREACHABLE };

// The UI load's presence, kept up while the component is mounted.
export function useDaemonPresence(): PresenceState {
  useEffect(() => daemonPresence.retain(), []);
  return useSyncExternalStore(daemonPresence.subscribe, daemonPresence.getState);
}

export const isAbsent = (p: PresenceState) => p.status === 'absent';

// The notice's id, for the actions it explains (aria-describedby).
export const DAEMON_ABSENT_ID = 'daemon-absent';

// What a disabled action says about itself while the daemon is away.
export function absentTitle(p: PresenceState): string | undefined {
  return isAbsent(p) ? DAEMON_UNREACHABLE : undefined;
}

// A connection that is gone for good brings the daemon back on no page: the
// page's own consequence ("until it is back") would promise what cannot come.
export const RESTART_TO_RECONNECT = 'Nothing reaches the daemon until the application is restarted.';

export function DaemonAbsentNotice({ presence, consequence }: { presence: PresenceState; consequence: string }) {
  if (!isAbsent(presence)) return null;
  if (presence.link === 'lost') consequence = RESTART_TO_RECONNECT;
  return (
    <div className="daemon-absent" role="alert" id={DAEMON_ABSENT_ID} data-testid="daemon-absent">
      <strong>{DAEMON_UNREACHABLE}</strong>
      {presence.reason && ` ${presence.reason}`}
      {presence.goneAt && ` Gone since ${clockTime(presence.goneAt)}.`}
      <div>{consequence}</div>
    </div>
  );
}

// Above a list that shows what was listed before the daemon went away.
export function StaleNote({ since, hint }: { since: Date; hint?: string }) {
  return (
    <p className="daemon-stale-note" data-testid="daemon-stale">
      {`Last seen ${clockTime(since)}; may have changed since.`}
      {hint && ` ${hint}`}
    </p>
  );
}
