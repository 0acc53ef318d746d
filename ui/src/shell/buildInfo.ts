// Build constants and the addresses the interface shows.

export const APP_VERSION = "0.1.43";
export const BUILD_COMMIT: string = typeof __BUILD_COMMIT__ === "string" ? __BUILD_COMMIT__ : "unknown";
export const RELEASE_COHORT = "beta_2026_05";
export const SUPPORT_EMAIL = "support@quorvane.dev";
export const SIGN_UP_URL = "https://quorvane.dev/sign-up";
