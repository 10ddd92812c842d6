// The rules page feature as other folders use it.
export { RulesPage } from "@/features/rules/components/RulesPage";
