// Imported before the page's own script: notes the start of the first animation frame after the
// deck grid (or the start page's status line) is in the document, the frame that paints it, for
// the real-shell run of the frame benchmark to read through the inspector. Beside it, where the
// time before that frame went, all in ms from the page's navigation start:
// - `script`: the page's script begins to run (this module is its first): fetched and compiled;
// - `mounted`: the grid is in the document and the script's task has ended;
// - `frame`: that first frame's animation callbacks begin (the `__firstFrame` above);
// - `rendered`: the task after that frame, once its style, layout and paint are done.
declare global {
  interface Window {
    __firstFrame?: number;
    __phases?: { script: number; mounted: number; frame: number; rendered: number };
  }
}

const script = performance.now();
const seen = () => document.querySelector('.app__decks, .app__status') !== null;
const note = () => {
  const mounted = performance.now();
  requestAnimationFrame(() => {
    const frame = performance.now();
    setTimeout(() => {
      window.__phases = { script, mounted, frame, rendered: performance.now() };
      window.__firstFrame = frame;
    });
  });
};
new MutationObserver((_, o) => seen() && (o.disconnect(), note())).observe(document, { childList: true, subtree: true });

export {};
