// The windowed list every long list uses: only the rows in view and a few beyond them are in the
// document; rows are measured once drawn, so the estimate only matters until then.
import { forwardRef, useEffect, useImperativeHandle, useRef, type CSSProperties, type ReactNode, type UIEvent } from "react";
import { measureElement, observeElementRect, useVirtualizer, type ScrollToOptions as RowScrollOptions } from "@tanstack/react-virtual";

const UNLAID_HEIGHT = 800;

export interface VirtualListProps {
  count: number;
  estimateSize: number;
  overscan?: number;
  getItemKey?: (index: number) => string | number;
  renderItem: (index: number) => ReactNode;
  style?: CSSProperties;
  footer?: number;
  onScroll?: (event: UIEvent<HTMLDivElement> | Event) => void;
}

export interface VirtualListHandle {
  scrollToIndex: (index: number, options?: RowScrollOptions) => void;
  scrollTo: (options: ScrollToOptions) => void;
  element: () => HTMLDivElement | null;
}

export const VirtualList = forwardRef<VirtualListHandle, VirtualListProps>(function VirtualList(props, ref) {
  const { count, estimateSize, overscan = 5, getItemKey, renderItem, style, footer = 0, onScroll } = props;
  const parent = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => parent.current,
    estimateSize: () => estimateSize,
    overscan,
    getItemKey: getItemKey ?? ((i) => i),
    // Before the first layout, and in a document without one, draw a screenful by the estimate.
    initialRect: { width: 0, height: UNLAID_HEIGHT },
    observeElementRect: (instance, cb) =>
      observeElementRect(instance, (rect) => cb(rect.height > 0 ? rect : { width: rect.width, height: UNLAID_HEIGHT })),
    measureElement: (element, entry, instance) => measureElement(element, entry, instance) || estimateSize,
  });

  useImperativeHandle(ref, () => ({
    scrollToIndex: (index, options) => virtualizer.scrollToIndex(index, options),
    scrollTo: (options) => parent.current?.scrollTo(options),
    element: () => parent.current,
  }), [virtualizer]);

  // A passive listener: scrolling never waits for the owner's handler.
  const scrollHandler = useRef(onScroll);
  scrollHandler.current = onScroll;
  useEffect(() => {
    const el = parent.current;
    if (!el) return;
    const listener = (e: Event) => scrollHandler.current?.(e);
    el.addEventListener("scroll", listener, { passive: true });
    return () => el.removeEventListener("scroll", listener);
  }, []);

  const items = virtualizer.getVirtualItems();
  return (
    <div ref={parent} data-testid="virtual-list" style={{ height: "100%", overflowY: "auto", contain: "strict", ...style }}>
      <div style={{ height: virtualizer.getTotalSize() + footer, width: "100%", position: "relative" }}>
        <div style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${items[0]?.start ?? 0}px)` }}>
          {items.map((item) => (
            <div key={item.key} data-index={item.index} ref={virtualizer.measureElement}>
              {renderItem(item.index)}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
});
