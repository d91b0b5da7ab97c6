// The home page's hidden-device set; it comes with the home page.
import type { ReactNode } from 'react';

export function HomeUIProvider({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
