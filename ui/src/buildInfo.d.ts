// Fixed when the page is built (vite.config.ts).
declare const __BUILD_COMMIT__: string;
