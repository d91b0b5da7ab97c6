// Escape belongs to the thing the operator opened last: an open dialog, menu
// or popover claims the key before anything else hears it (capture on the
// window) and marks it handled, and a surface below it, such as the update
// card, leaves a handled Escape alone.
import { useEffect, useRef } from 'react';

// While `active`, Escape calls `onEscape` (which may choose to do nothing, as
// a dialog busy with its request does) and is kept from everything below.
export function useEscapeKey(active: boolean, onEscape: () => void) {
  const handler = useRef(onEscape);
  handler.current = onEscape;
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      handler.current();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [active]);
}

// For a surface that gives way to the above: true for an Escape nothing
// opened above it has claimed.
export const isUnclaimedEscape = (e: KeyboardEvent) => e.key === 'Escape' && !e.defaultPrevented;
