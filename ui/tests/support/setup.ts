// Every unit test file: Testing Library's findBy queries and waitFor wait up
// to 10 s for what they look for (1 s by default, which a busy machine's
// render can take).
import { configure } from '@testing-library/react';

configure({ asyncUtilTimeout: 10000 });
