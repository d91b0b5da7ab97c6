// The paths of the six pages (the routes' table); any other path shows the
// not-found page, signed in or not.
const PAGE_PATHS: readonly string[] = ['/', '/flash', '/flash-kelvo', '/nvme', '/settings', '/logs'];

// A trailing slash names the same page, as it does for the router.
export const isPagePath = (pathname: string) => PAGE_PATHS.includes(pathname.replace(/\/+$/, '') || '/');
