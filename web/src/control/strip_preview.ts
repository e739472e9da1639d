import { h } from "./dom";

/** "#rrggbb" of a 0xRRGGBB pixel. */
export const pixelColor = (p: number) => "#" + (p & 0xffffff).toString(16).padStart(6, "0");

/**
 * Draws a strip's last frame (at most 64 pixels, 0xRRGGBB) as a row of
 * cells, reusing the cells it already has so a refresh four times a second
 * makes no garbage.
 */
export function drawStrip(box: HTMLElement, pixels: readonly number[]): void {
  while (box.children.length > pixels.length) box.lastElementChild!.remove();
  while (box.children.length < pixels.length) box.append(h("span", { class: "pixel" }));
  pixels.forEach((p, i) => {
    const cell = box.children[i] as HTMLElement;
    const color = pixelColor(p);
    if (cell.dataset.color !== color) {
      cell.dataset.color = color;
      cell.style.background = color;
    }
  });
}
