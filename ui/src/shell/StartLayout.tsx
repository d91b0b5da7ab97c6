import { lazy, Suspense } from 'react';
import { Auth0ProviderWrapper, useStationAuth } from '../auth/auth';
import { DevModeProvider } from '../state/devMode';
import { SignInCard } from './SignInCard';

// The pages, their state and the router come in their own chunk, fetched as
// soon as the first screen is drawn: the scripts that run before the page's
// load is done are only the ones that draw and work the sign-in card.
const StationApp = lazy(() => import('./StationApp'));

const loading = <div className="center-screen">Loading...</div>;

// Until the chunk is in: the sign-in card, which works from the start (the
// sign-in and its callback listener live in the provider around it).
function FirstScreen() {
  const { isLoading, isAuthenticated } = useStationAuth();
  return isLoading || isAuthenticated ? loading : <SignInCard />;
}

// Sign-in and developer mode, mounted once per UI load.
export function StartLayout() {
  return (
    <DevModeProvider>
      <Auth0ProviderWrapper>
        <Suspense fallback={<FirstScreen />}>
          <StationApp />
        </Suspense>
      </Auth0ProviderWrapper>
    </DevModeProvider>
  );
}
