// The page's content comes with later work; it shows its title.
export function NvmePage() {
  return <h1 className="page-title">NVMe Duplicator</h1>;
}
