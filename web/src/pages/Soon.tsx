export function SoonPage({ title, text }: { title: string; text: string }) {
  return (
    <div class="page soon">
      <h1>{title}</h1>
      <p>{text}</p>
      <a href="/library">返回 Demo 库</a>
    </div>
  );
}
