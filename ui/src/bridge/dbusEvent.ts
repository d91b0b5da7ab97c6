// Reading a "dbus-event": the payload is the daemon's DaemonEvent text, whose
// own payload is JSON text again. A text that does not parse is dropped.

export interface DaemonEvent {
  event_type: string;
  payload: string;
}

export interface ErrorResponse {
  worker: string;
  message: string;
  action?: string | null;
  stderr?: string | null;
}

export type ReadEvent = { eventType: string; payload: unknown };

// `onError` hears why a text was dropped.
export function readDaemonEvent(text: unknown, onError?: (error: unknown) => void): DaemonEvent | null {
  try {
    if (typeof text !== 'string') throw new TypeError('the event payload is not a text');
    const outer = JSON.parse(text);
    if (!outer || typeof outer !== 'object' || typeof outer.event_type !== 'string' || typeof outer.payload !== 'string')
      throw new TypeError('the event text is not a daemon event');
    return { event_type: outer.event_type, payload: outer.payload };
  } catch (error) {
    onError?.(error);
    return null;
  }
}

// Both steps: the event type and its parsed payload record, or null.
export function readDbusEvent(text: unknown, onError?: (error: unknown) => void): ReadEvent | null {
  const outer = readDaemonEvent(text, onError);
  if (!outer) return null;
  try {
    return { eventType: outer.event_type, payload: JSON.parse(outer.payload) };
  } catch (error) {
    onError?.(error);
    return null;
  }
}

// An "error_event" payload; null and missing optional fields are alike.
export function readErrorResponse(payload: unknown): ErrorResponse | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.worker !== 'string' || typeof p.message !== 'string') return null;
  const opt = (v: unknown) => (typeof v === 'string' ? v : undefined);
  return { worker: p.worker, message: p.message, action: opt(p.action), stderr: opt(p.stderr) };
}
