// The application dialogs as the window uses them: one provider that fills the settings rows'
// `SettingsDialogs` with the real dialogs.
export { AppDialogsProvider } from "@/features/app-dialogs/components/AppDialogsProvider";
