// The page's content comes with later work; it shows its title.
export function FlashPage() {
  return <h1 className="page-title">Flash</h1>;
}
