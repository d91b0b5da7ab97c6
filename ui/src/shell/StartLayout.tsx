import { lazy, Suspense } from 'react';
import { Auth0ProviderWrapper, useStationAuth } from '../auth/auth';
import { DevModeProvider } from '../state/devMode';
import { isPagePath } from './pagePaths';
import { SignInCard, SignInCardDrawnAbove } from './SignInCard';

// The pages, their state and the router come in their own chunk, fetched as
// soon as the first screen is drawn: the scripts that run before the page's
// load is done are only the ones that draw and work the sign-in card.
const StationApp = lazy(() => import('./StationApp'));

const loading = <div className="center-screen">Loading...</div>;

// The sign-in card is drawn here for every signed-out moment of a page,
// before and after the chunk is in: it stays the same element, so the
// chunk's arrival neither draws it anew nor takes the keyboard focus from it.
function Screens() {
  const { isLoading, isAuthenticated } = useStationAuth();
  const card = !isLoading && !isAuthenticated && isPagePath(window.location.pathname);
  return (
    <SignInCardDrawnAbove.Provider value={true}>
      {card && <SignInCard />}
      <Suspense fallback={card ? null : loading}>
        <StationApp />
      </Suspense>
    </SignInCardDrawnAbove.Provider>
  );
}

// Sign-in and developer mode, mounted once per UI load.
export function StartLayout() {
  return (
    <DevModeProvider>
      <Auth0ProviderWrapper>
        <Screens />
      </Auth0ProviderWrapper>
    </DevModeProvider>
  );
}
