// The NVMe dock state. The first scan, without a dock cycle, goes out at
// every UI load; its answer comes back as a daemon event, so the subscription
// is in place before the scan is sent. The dock state that reads the answer
// comes with the NVMe page.
import { useEffect, type ReactNode } from 'react';
import { errorText, sendDbusCommand } from '../bridge/bridge';
import { subscribeDaemonEvents } from '../bridge/daemonEvents';
import { CommandTypes } from '../bridge/names';

export function NvmeStateProvider({ children }: { children: ReactNode }) {
  useEffect(() => {
    let mounted = true;
    const sub = subscribeDaemonEvents(() => {});
    sub.ready.then(() => {
      if (!mounted) return;
      sendDbusCommand(CommandTypes.NVME_FARM_SCAN, JSON.stringify({ refresh: false })).catch((e) =>
        console.error('Failed to list NVMe packages:', errorText(e)),
      );
    });
    return () => {
      mounted = false;
      sub.stop();
    };
  }, []);
  return <>{children}</>;
}
