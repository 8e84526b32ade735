/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** The usage-ping server's origin from config/.env; empty in test builds (the page's own). */
  readonly MORVA_PING_ORIGIN?: string;
}
