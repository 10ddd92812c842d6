// A dialog's working values are filled each time it opens, from the data it edits. When the dialog
// opens before that data has been read, it is filled once more when the data arrives, so Save never
// writes the form's defaults over values that were merely still loading.
import { useEffect, useRef } from "react";

export function useFillOnOpen<T>(open: boolean, source: T | undefined, fill: (source: T | undefined) => void) {
  const waiting = useRef(false);
  const latest = useRef(fill);
  latest.current = fill;
  useEffect(() => {
    if (!open) return;
    latest.current(source);
    waiting.current = source === undefined;
    // Only the opening fills; later changes of the source leave the working values alone.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  useEffect(() => {
    if (open && waiting.current && source !== undefined) {
      waiting.current = false;
      latest.current(source);
    }
  }, [open, source]);
}
