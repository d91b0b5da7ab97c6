// The six pages: their content comes with later work; each shows its title.
export const HomePage = () => <h1 className="page-title">Home</h1>;
export const FlashPage = () => <h1 className="page-title">Flash</h1>;
export const KelvoPage = () => <h1 className="page-title">Kelvo Screens</h1>;
export const NvmePage = () => <h1 className="page-title">NVMe Duplicator</h1>;
export const SettingsPage = () => <h1 className="page-title">Settings</h1>;
export const LogsPage = () => <h1 className="page-title">Logs</h1>;
export const NotFoundPage = () => (
  <div className="center-screen">
    <p>This page could not be found.</p>
  </div>
);
