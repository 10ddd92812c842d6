// The logs page feature as other folders use it.
export { LogsPage } from "@/features/logs/components/LogsPage";
