// The route table: the layout at the root with the twelve tab routes and the account pages. Pages
// that are still to be built show their frame with an empty state; a built page comes from its
// feature's index.ts (`src/features/<page>`).
import type { RouteObject } from "react-router-dom";
import { useTranslation } from "react-i18next";

import { BaseEmpty, BasePage } from "@/components/base";
import { AppDialogsProvider } from "@/features/app-dialogs";
import {
  CartPage, ForgetPage, KefuPage, LoginPage, MorePage, OrderDetailPage, OrderIndexPage, PlansPage, RegisterPage, RepairPage, SitesPage, UserPage,
} from "@/features/account";
import { ConnectionsPage } from "@/features/connections";
import { HomePage } from "@/features/home";
import { LogsPage } from "@/features/logs";
import { ProfilesPage } from "@/features/profiles";
import { ProxiesPage } from "@/features/proxies";
import { RulesPage } from "@/features/rules";
import { SettingsPage } from "@/features/settings";
import { UnlockPage } from "@/features/unlock";
import { Layout } from "@/layout/Layout";
import { NAVIGATION_TABS } from "@/layout/navigation";

function PendingPage({ titleKey }: { titleKey: string }) {
  const { t } = useTranslation();
  return (
    <BasePage title={t(titleKey)}>
      <BaseEmpty />
    </BasePage>
  );
}

const PAGE_TITLES: Record<string, string> = {
  home: "home.page.title",
  profiles: "profiles.page.title",
  connections: "connections.page.title",
  rules: "rules.page.title",
  logs: "logs.page.title",
  unlock: "tests.unlock.page.title",
  settings: "settings.page.title",
  plans: "plans.page.title",
  proxies: "layout.components.navigation.tabs.proxies",
  sites: "common.sites.pageTitle",
  user: "user.page.title",
  more: "common.more.pageTitle",
};

const BUILT_PAGES: Record<string, JSX.Element> = {
  proxies: <ProxiesPage />,
  profiles: <ProfilesPage />,
  connections: <ConnectionsPage />,
  rules: <RulesPage />,
  logs: <LogsPage />,
  unlock: <UnlockPage />,
  settings: <SettingsPage startPages={NAVIGATION_TABS.map((tab) => ({ path: tab.path, label: tab.label }))} />,
  sites: <SitesPage />,
  user: <UserPage />,
  more: <MorePage />,
  plans: <PlansPage />,
};

const BUILT_ACCOUNT_PAGES: Record<string, JSX.Element> = {
  "/kefu": <KefuPage />,
  "/login": <LoginPage />,
  "/register": <RegisterPage />,
  "/forget": <ForgetPage />,
  "/repair": <RepairPage />,
  "/cart": <CartPage />,
  "/order-index": <OrderIndexPage />,
  "/order-detail": <OrderDetailPage />,
};

const ACCOUNT_ROUTES: [string, string][] = [
  ["/kefu", "common.kefu.pageTitle"],
  ["/repair", "repair.page.title"],
  ["/login", "login.page.title"],
  ["/register", "register.page.title"],
  ["/forget", "forget.page.title"],
  ["/cart", "cart.page.titleNew"],
  ["/order-index", "orderIndex.page.title"],
  ["/order-detail", "orderDetail.page.title"],
];

export const routes: RouteObject[] = [
  {
    path: "/",
    element: (
      <AppDialogsProvider>
        <Layout />
      </AppDialogsProvider>
    ),
    children: [
      ...NAVIGATION_TABS.map((tab) =>
        tab.path === "/"
          ? { index: true, element: <HomePage /> }
          : { path: tab.path, element: BUILT_PAGES[tab.key] ?? <PendingPage titleKey={PAGE_TITLES[tab.key]} /> },
      ),
      ...ACCOUNT_ROUTES.map(([path, titleKey]) => ({ path, element: BUILT_ACCOUNT_PAGES[path] ?? <PendingPage titleKey={titleKey} /> })),
    ],
  },
];
