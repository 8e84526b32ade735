// An element laid out in the document but never seen, for a look-up the page should make before
// the frame that needs it (a font's faces, found as the views mount).

/** Appends `element` to the body, unseen, taking no pointer and hidden from assistive technology. */
export function appendHidden(element: HTMLElement): void {
  element.setAttribute('aria-hidden', 'true');
  element.style.cssText = 'position: absolute; visibility: hidden; pointer-events: none';
  document.body.append(element);
}
