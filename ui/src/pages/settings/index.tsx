// The page's content comes with later work; it shows its title.
export function SettingsPage() {
  return <h1 className="page-title">Settings</h1>;
}
