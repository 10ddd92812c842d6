// A connection's age in relative words, read against the page's shared tick.
import dayjs from "dayjs";
import relativeTime from "dayjs/plugin/relativeTime";

import { useTimeTick } from "@/features/connections/hooks/use-time-tick";

dayjs.extend(relativeTime);

export function RelativeTime({ start }: { start: number }) {
  const now = useTimeTick();
  return <>{start ? dayjs(start).from(now) : "-"}</>;
}
