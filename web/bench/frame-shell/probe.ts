// Imported before the page's own script: notes the start of the first animation frame after the
// deck grid (or the start page's status line) is in the document, the frame that paints it, for
// the real-shell run of the frame benchmark to read through the inspector.
declare global {
  interface Window {
    __firstFrame?: number;
  }
}

const seen = () => document.querySelector('.app__decks, .app__status') !== null;
const note = () => requestAnimationFrame(() => (window.__firstFrame = performance.now()));
new MutationObserver((_, o) => seen() && (o.disconnect(), note())).observe(document, { childList: true, subtree: true });

export {};
