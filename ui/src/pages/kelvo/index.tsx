// The page's content comes with later work; it shows its title.
export function KelvoPage() {
  return <h1 className="page-title">Kelvo Screens</h1>;
}
