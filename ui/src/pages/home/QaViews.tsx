// A trolley device's QA: its live status from the agent, the dots with their
// tooltips, and the popover with the per-check breakdown.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { errorText } from '../../bridge/bridge';
import { deviceKey, recordedVerdict, type DeviceRecord } from './devices';
import { QA_CHECKS, checkDot, popoverBody, popoverHead, qaMark, type QaAgentStatus, type QaView, type Tip } from './qa';
import { QA_POLL_MS, fetchQaStatus, qaStatusKey } from './queries';

// The device's QA view. Only the row polls (`ips` given while the device is
// online with an address); other readers see the same cache entry.
export function useQaView(device: DeviceRecord, ips: readonly string[] | null): QaView {
  const key = deviceKey(device);
  const query = useQuery<QaAgentStatus>({
    queryKey: qaStatusKey(device.id),
    queryFn: () => fetchQaStatus(key, ips ?? []),
    enabled: ips !== null && ips.length > 0,
    refetchInterval: QA_POLL_MS,
    retry: false,
  });
  return {
    live: query.data,
    failure: query.error !== null ? errorText(query.error) : undefined,
    firstPollRunning: query.fetchStatus === 'fetching' && query.data === undefined,
    recorded: recordedVerdict(device),
  };
}

// The live verdicts of the listed devices, by id, re-read only when a QA
// status in the cache changes.
export function useLiveVerdicts(devices: readonly DeviceRecord[]): ReadonlyMap<string, string> {
  const queryClient = useQueryClient();
  const subscribe = useCallback(
    (changed: () => void) =>
      queryClient.getQueryCache().subscribe((event) => {
        if (event.query.queryKey[0] !== 'qaStatus') return;
        if (event.type === 'removed' || (event.type === 'updated' && (event.action.type === 'success' || event.action.type === 'setState')))
          changed();
      }),
    [queryClient],
  );
  const snapshot = () =>
    JSON.stringify(
      devices.map((d) => {
        const status = queryClient.getQueryData<QaAgentStatus>(qaStatusKey(d.id));
        return typeof status?.verdict === 'string' ? status.verdict : null;
      }),
    );
  const text = useSyncExternalStore(subscribe, snapshot);
  const verdicts = JSON.parse(text) as (string | null)[];
  const map = new Map<string, string>();
  devices.forEach((d, i) => {
    const v = verdicts[i];
    if (v !== null && v !== undefined) map.set(deviceKey(d), v);
  });
  return map;
}

function TipLines({ tip }: { tip: Tip }) {
  return (
    <>
      <div>
        {tip.title} · {tip.status}
      </div>
      {tip.detail !== undefined && <div className="tip-detail">{tip.detail}</div>}
    </>
  );
}

// Shows its tooltip under itself while the pointer is over it.
function WithTip({ tip, className, children }: { tip: Tip; className: string; children?: ReactNode }) {
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  return (
    <span
      className={className}
      onMouseEnter={(e) => {
        const r = e.currentTarget.getBoundingClientRect();
        setAt({ x: r.left + r.width / 2, y: r.bottom + 6 });
      }}
      onMouseLeave={() => setAt(null)}
    >
      {children}
      {at && (
        <span className="qa-tip" role="tooltip" style={{ left: at.x, top: at.y }}>
          <TipLines tip={tip} />
        </span>
      )}
    </span>
  );
}

export function QaStatusDots({ view }: { view: QaView }) {
  const mark = qaMark(view);
  return (
    <span className="qa-dots" role="group" aria-label="qa-agent checks">
      {QA_CHECKS.map((check) => {
        const dot = checkDot(view, check);
        return <WithTip key={check.id} tip={dot} className={`qa-dot ${dot.colour}`} />;
      })}
      {mark && (
        <WithTip tip={mark} className="qa-mark">
          {mark.symbol}
        </WithTip>
      )}
    </span>
  );
}

export interface PopoverAnchor {
  key: string;
  serial: string;
  rect: { left: number; bottom: number };
}

const POPOVER_REM = 20;
const EDGE = 8;

export function QaPopover({ anchor, device, onClose }: { anchor: PopoverAnchor; device: DeviceRecord; onClose(): void }) {
  const view = useQaView(device, null);
  const box = useRef<HTMLDivElement>(null);
  const [left, setLeft] = useState(anchor.rect.left);

  useLayoutEffect(() => {
    const rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
    const width = POPOVER_REM * rem;
    setLeft(Math.max(EDGE, Math.min(anchor.rect.left, window.innerWidth - EDGE - width)));
  }, [anchor.rect.left]);

  useEffect(() => {
    const press = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    document.addEventListener('mousedown', press, true);
    document.addEventListener('keydown', key);
    window.addEventListener('scroll', onClose, true);
    return () => {
      document.removeEventListener('mousedown', press, true);
      document.removeEventListener('keydown', key);
      window.removeEventListener('scroll', onClose, true);
    };
  }, [onClose]);

  const head = popoverHead(view);
  const body = popoverBody(view);
  return (
    <div
      ref={box}
      className="card qa-popover"
      style={{ left, top: anchor.rect.bottom + 4, width: `${POPOVER_REM}rem` }}
      onClick={(e) => e.stopPropagation()}
      onMouseDown={(e) => e.stopPropagation()}
      data-testid="qa-popover"
    >
      <div className="qa-popover-head">
        <span className="mono">{anchor.serial}</span>
        {head.verdict !== undefined && (
          <span className={`verdict ${head.tone}`}>
            {head.verdict}
            {head.elapsed}
          </span>
        )}
      </div>
      {'text' in body ? (
        <p className="qa-popover-text">{body.text}</p>
      ) : (
        body.rows.map((row) => (
          <div key={row.check.id} className="qa-check-row">
            <div className="qa-check-line">
              <span className={`qa-dot ${row.colour}`} />
              <span className="qa-check-name">{row.check.description}</span>
              <span className="qa-check-status">{row.status}</span>
            </div>
            {row.detail !== undefined && <div className="sub">{row.detail}</div>}
            {row.metrics !== undefined && <div className="sub">{row.metrics}</div>}
          </div>
        ))
      )}
    </div>
  );
}
