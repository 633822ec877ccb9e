// The browser tab's title: the page's name (the same word the navigation
// uses), then the site's.
import { useEffect } from "preact/hooks";

export const SITE = "Korvane";

export function pageTitle(...parts: (string | undefined | false)[]): string {
  return [...parts.filter((p): p is string => !!p), SITE].join(" · ");
}

export function usePageTitle(...parts: (string | undefined | false)[]) {
  const title = pageTitle(...parts);
  useEffect(() => {
    document.title = title;
  }, [title]);
}
