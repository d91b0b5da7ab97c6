// Any path the UI does not link to: plain, outside the sign-in gate.
export const NotFoundPage = () => (
  <div className="center-screen">
    <p>This page could not be found.</p>
  </div>
);
