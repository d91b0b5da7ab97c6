// The page's content comes with later work; it shows its title.
export function LogsPage() {
  return <h1 className="page-title">Logs</h1>;
}
