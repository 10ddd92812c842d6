// The home page feature as other folders use it.
export { useAppUptime } from "@/features/home/hooks/use-app-uptime";
