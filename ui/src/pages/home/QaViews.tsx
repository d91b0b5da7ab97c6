// A trolley device's QA: its live status from the agent, the dots with their
// tooltips, and the popover with the per-check breakdown.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { errorText } from '../../bridge/bridge';
import { useEscapeKey } from '../../shared/escapeKey';
import { deviceKey, recordedVerdict, type DeviceRecord, type Verdict } from './devices';
import { QA_CHECKS, checkDot, popoverBody, popoverHead, qaMark, type QaAgentStatus, type QaView, type Tip } from './qa';
import { QA_POLL_MS, fetchQaStatus, qaStatusKey } from './queries';

// The device's QA view. Only the row polls (`ips` given while the device is
// online with an address); other readers see the same cache entry. Only what
// is read here re-renders the reader: a poll that brings the same status
// changes nothing.
export function useQaView(id: DeviceRecord['id'], recorded: Verdict | undefined, ips: readonly string[] | null): QaView {
  const query = useQuery<QaAgentStatus>({
    queryKey: qaStatusKey(id),
    queryFn: () => fetchQaStatus(String(id), ips ?? []),
    enabled: ips !== null && ips.length > 0,
    refetchInterval: QA_POLL_MS,
    retry: false,
  });
  return {
    live: query.data,
    failure: query.error !== null ? errorText(query.error) : undefined,
    firstPollRunning: query.isLoading,
    recorded,
  };
}

const verdictOf = (data: unknown) =>
  typeof (data as QaAgentStatus | undefined)?.verdict === 'string' ? (data as QaAgentStatus).verdict : undefined;

// The live verdicts of the listed devices, by id. The cache's QA entries are
// watched one event at a time, and the caller re-renders only when a listed
// device's verdict changes.
export function useLiveVerdicts(devices: readonly DeviceRecord[]): ReadonlyMap<string, string> {
  const queryClient = useQueryClient();
  const store = useRef({ verdicts: new Map<string, string | undefined>(), ids: new Map<string, DeviceRecord['id']>(), version: 0 });
  const subscribe = useCallback(
    (changed: () => void) => {
      const s = store.current;
      const unsubscribe = queryClient.getQueryCache().subscribe((event) => {
        const [kind, id] = event.query.queryKey;
        if (kind !== 'qaStatus') return;
        const key = String(id);
        if (!s.verdicts.has(key)) return; // read when the device is listed
        const verdict = event.type === 'removed' ? undefined : verdictOf(event.query.state.data);
        if (s.verdicts.get(key) === verdict) return;
        s.verdicts.set(key, verdict);
        s.version++;
        changed();
      });
      // Anything that changed between the render and this subscription.
      let missed = false;
      for (const [key, verdict] of s.verdicts) {
        const now = verdictOf(queryClient.getQueryData(qaStatusKey(s.ids.get(key)!)));
        if (now !== verdict) {
          s.verdicts.set(key, now);
          missed = true;
        }
      }
      if (missed) {
        s.version++;
        changed();
      }
      return unsubscribe;
    },
    [queryClient],
  );
  useSyncExternalStore(subscribe, () => store.current.version);
  const map = new Map<string, string>();
  for (const d of devices) {
    const key = deviceKey(d);
    if (!store.current.verdicts.has(key)) {
      store.current.ids.set(key, d.id);
      store.current.verdicts.set(key, verdictOf(queryClient.getQueryData(qaStatusKey(d.id))));
    }
    const v = store.current.verdicts.get(key);
    if (v !== undefined) map.set(key, v);
  }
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
  const view = useQaView(device.id, recordedVerdict(device), null);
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
    document.addEventListener('mousedown', press, true);
    window.addEventListener('scroll', onClose, true);
    return () => {
      document.removeEventListener('mousedown', press, true);
      window.removeEventListener('scroll', onClose, true);
    };
  }, [onClose]);

  useEscapeKey(true, onClose);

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
