import { useState } from "preact/hooks";
import type { GameLink } from "../lib/game";

// The viewer's CS2 controls: open the shown moment in the game, show the game
// window's live picture, close the game. Playing, pausing, speed and seeking
// follow the viewer (see GameLink).
export function GamePanel({ link, onOpen }: { link: GameLink; onOpen: () => void }) {
  const [showFeed, setShowFeed] = useState(false);
  const [feedKey, setFeedKey] = useState(0);
  const open = link.state === "open";
  return (
    <div class="game-panel" data-testid="game-panel" data-state={link.state}>
      <div class="game-row">
        <button onClick={onOpen} disabled={link.state === "opening"} data-testid="open-in-game">
          {link.state === "opening" ? "正在打开 CS2…" : open ? "在 CS2 中跳到此刻" : "在 CS2 中打开"}
        </button>
        {open && (
          <>
            <span class="muted" data-testid="game-status">
              {link.positioned ? "CS2 已打开，跟随回放" : "CS2 已打开（未确认定位）"}
            </span>
            <button
              onClick={() => {
                setShowFeed(!showFeed);
                setFeedKey((k) => k + 1);
              }}
              data-testid="toggle-feed"
            >
              {showFeed ? "隐藏游戏画面" : "显示游戏画面"}
            </button>
            <button onClick={() => void link.close()} data-testid="close-game">
              关闭游戏
            </button>
          </>
        )}
      </div>
      {link.error && (
        <p class="error" data-testid="game-error">
          {link.error}
        </p>
      )}
      {open && showFeed && <img key={feedKey} class="game-feed" src={link.feedUrl} alt="CS2 游戏画面" data-testid="game-feed" />}
    </div>
  );
}
