// The address Vite gives the bundled ELK worker script.
declare module "elkjs/lib/elk-worker.min.js?url" {
  const url: string;
  export default url;
}
