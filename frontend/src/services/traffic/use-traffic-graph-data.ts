// `useTrafficGraphData`: a graph's view of the traffic monitor. While enabled it counts as a user of
// the monitor and starts it with its range; with `subscribe` it copies each snapshot into its state,
// but only while the window is visible, and asks for a fresh snapshot when the window shows again.
import { useCallback, useEffect, useRef, useState } from "react";

import type { SamplerStats, TrafficSample } from "@/services/traffic/sampler";
import { trafficUsers, trafficWorkerClient } from "@/services/traffic/worker-client";
import { useWindowVisible } from "@/services/traffic/use-window-visible";

export interface TrafficGraphData {
  graphData: {
    dataPoints: TrafficSample[];
    requestRange: (minutes: number) => void;
    appendData: (frame: { up?: number; down?: number }) => void;
  };
  samplerStats: SamplerStats | null;
}

const NO_POINTS: TrafficSample[] = [];

export function useTrafficGraphData({ subscribe = true, enabled = true }: { subscribe?: boolean; enabled?: boolean } = {}): TrafficGraphData {
  const visible = useWindowVisible();
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const range = useRef(trafficWorkerClient().range);
  const [points, setPoints] = useState<TrafficSample[]>(NO_POINTS);
  const [stats, setStats] = useState<SamplerStats | null>(null);

  useEffect(() => {
    if (!enabled) return;
    const release = trafficUsers().acquire();
    trafficWorkerClient().start(range.current);
    return release;
  }, [enabled]);

  useEffect(() => {
    if (!enabled || !subscribe) return;
    return trafficWorkerClient().onSnapshot((snapshot) => {
      if (!visibleRef.current) return;
      setPoints(snapshot.dataPoints);
      setStats(snapshot.samplerStats);
    });
  }, [enabled, subscribe]);

  useEffect(() => {
    if (enabled && subscribe && visible) trafficWorkerClient().requestSnapshot();
  }, [enabled, subscribe, visible]);

  const requestRange = useCallback((minutes: number) => {
    range.current = minutes;
    trafficWorkerClient().setRange(minutes);
  }, []);
  const appendData = useCallback((frame: { up?: number; down?: number }) => trafficWorkerClient().appendData(frame), []);

  return { graphData: { dataPoints: enabled ? points : NO_POINTS, requestRange, appendData }, samplerStats: enabled ? stats : null };
}

/** The same with the fields flattened. */
export function useTrafficGraph(options?: { subscribe?: boolean; enabled?: boolean }) {
  const { graphData, samplerStats } = useTrafficGraphData(options);
  return { ...graphData, samplerStats };
}
