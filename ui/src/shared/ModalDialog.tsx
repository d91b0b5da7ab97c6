// A modal dialog that holds the keyboard: the browser's modal mode makes the
// rest of the page inert (no pointer, no focus, out of the accessibility
// tree) and lays the dialog above everything, the update card included; two
// focus stops at its edges turn Tab past the last control and Shift+Tab past
// the first back into the dialog. They need no key names, so they hold where
// a key event names Shift+Tab as "Unidentified". Escape runs `onEscape`, and
// when the dialog goes, the keyboard goes back to what opened it.
import { useLayoutEffect, useRef, type FocusEvent, type ReactNode } from 'react';
import { useEscapeKey } from './escapeKey';

const FOCUSABLE =
  'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

function focusables(within: HTMLElement): HTMLElement[] {
  return [...within.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0,
  );
}

export function ModalDialog(props: {
  className?: string;
  labelledBy: string;
  onEscape(): void;
  children: ReactNode;
}) {
  const box = useRef<HTMLDialogElement>(null);
  const content = useRef<HTMLDivElement>(null);
  useEscapeKey(true, props.onEscape);

  useLayoutEffect(() => {
    const dialog = box.current;
    if (!dialog) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!dialog.open && typeof dialog.showModal === 'function') dialog.showModal();
    // The dialog itself takes the keyboard, so the first Tab lands on its first control.
    dialog.focus();
    return () => {
      if (dialog.open) dialog.close();
      if (opener?.isConnected) opener.focus();
    };
  }, []);

  // A stop at an edge was reached: from a control inside, the keyboard was
  // leaving past that edge and goes round to the other end; from anywhere
  // else (the dialog itself, or coming back in) it goes to the near end.
  const wrap = (edge: 'start' | 'end') => (e: FocusEvent) => {
    const inside = content.current;
    if (!inside) return;
    const list = focusables(inside);
    if (list.length === 0) {
      box.current?.focus();
      return;
    }
    const fromInside = e.relatedTarget instanceof Node && inside.contains(e.relatedTarget);
    const toFirst = edge === 'start' ? !fromInside : fromInside;
    (toFirst ? list[0] : list[list.length - 1]).focus();
  };

  return (
    // The browser's own Escape handling would close the dialog behind the
    // page's back: the page closes it, by its state.
    <dialog ref={box} tabIndex={-1} className={props.className} aria-labelledby={props.labelledBy} onCancel={(e) => e.preventDefault()}>
      <span tabIndex={0} className="focus-stop" onFocus={wrap('start')} />
      <div ref={content}>{props.children}</div>
      <span tabIndex={0} className="focus-stop" onFocus={wrap('end')} />
    </dialog>
  );
}
