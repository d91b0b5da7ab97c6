// The update card and pill beside the pages.
export function UpdateNotifier() {
  return null;
}
