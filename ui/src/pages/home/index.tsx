// The page's content comes with later work; it shows its title.
export function HomePage() {
  return <h1 className="page-title">Home</h1>;
}
