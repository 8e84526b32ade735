export const helperLoaded = true;
