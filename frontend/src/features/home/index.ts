// The home page feature as other folders use it.
export { useAppUptime } from "@/features/home/hooks/use-app-uptime";
export { HomePage, preloadHomeCards } from "@/features/home/components/HomePage";
export { EnhancedTrafficStats } from "@/features/home/components/EnhancedTrafficStats";
