// Página de ajuda em português. Texto escrito para este idioma; a interface está em help.js.
help.register('pt', function (ctx) {
  const e = help.escape;
  const server = e(ctx.server || '');
  const version = e(ctx.version || '1.0.0');
  const code = 'ORB-XXXX-XXXX-XXXX';
  const sections = [
    ['about', 'O que é isto', `
<p>O ORB-Lattice coloca os seus computadores em um único segmento Ethernet privado através da internet. Máquinas no escritório, em casa e em um servidor alugado se enxergam como se estivessem ligadas ao mesmo switch: recebem endereços de uma mesma sub-rede, encontram-se por broadcast e se comunicam com qualquer protocolo que funcione sobre Ethernet.</p>
<h3>Em que difere de uma VPN clássica</h3>
<p>Cada máquina mantém uma única conexão HTTPS de saída com este servidor (${server}). Não é preciso abrir nem redirecionar portas nos roteadores, e máquinas atrás de NAT ou de um firewall rigoroso participam como qualquer outra. O servidor comuta os quadros Ethernet entre as máquinas de um segmento pelo endereço MAC; ele nunca os encaminha para outro lugar.</p>
<h3>As partes</h3>
<ul>
<li><b>O servidor</b> é este site. Ele guarda as contas, os segmentos e as máquinas e retransmite o tráfego.</li>
<li><b>Uma conta</b> é sua: você entra com o seu endereço de e-mail e gerencia tudo a partir deste console.</li>
<li><b>Um segmento</b> é uma rede virtual com sub-rede própria. Uma conta pode ter vários.</li>
<li><b>O cliente</b> (o programa <code>orblat</code>) roda em cada máquina, cria um adaptador de rede virtual e mantém a conexão com o servidor.</li>
</ul>`],
    ['account', 'Sua conta', `
<h3>Cadastro e confirmação do endereço</h3>
<p>Na página de entrada, escolha “Cadastrar”, digite o seu endereço e uma senha de pelo menos oito caracteres. O servidor envia um e-mail com um link; a conta passa a funcionar depois que o link for aberto. Se o e-mail não chegar, verifique a pasta de spam e depois use “Reenviar o e-mail de confirmação”.</p>
<h3>Senha esquecida</h3>
<p>Digite o seu endereço na página de entrada e escolha “Esqueceu a senha?”. O e-mail traz um link que vale uma única vez e por duas horas. Definir uma nova senha encerra a sessão da conta em todos os navegadores.</p>
<h3>Alterar a senha</h3>
<p>O botão “Senha” na barra superior pede a senha atual e a nova duas vezes. Depois disso, você entra novamente com a nova senha.</p>
<h3>Bloqueio após senhas erradas</h3>
<p>Depois de várias senhas erradas seguidas, a conta fica bloqueada por um tempo (por padrão, cinco tentativas em 15 minutos a bloqueiam por 30 minutos). A página informa por quanto tempo. Redefinir a senha pelo e-mail remove o bloqueio na hora; o administrador do servidor também pode removê-lo.</p>`],
    ['download', 'Download', `
<p>Arquivos do cliente publicados neste servidor:</p>
${ctx.downloads || ''}
<p>Em máquinas Linux, o melhor é instalar a partir do repositório de pacotes (veja abaixo), que também traz as atualizações.</p>`],
    ['windows', 'Instalação no Windows', `
<h3>O instalador</h3>
<p>Execute <code>orblat-setup-${version}.exe</code> da lista de downloads. A última etapa pede o endereço do servidor e um código de convite; com eles a máquina entra na rede imediatamente e o cliente é iniciado como serviço.</p>
<h3>A pasta portátil</h3>
<p>Para usar sem instalar, descompacte a versão em pasta e execute em um prompt de comando aberto como administrador:</p>
<pre class="cmd">orblat join -server ${server} -invite ${code}
orblat -service install
orblat -service start</pre>
<p>O ícone da bandeja pode funcionar em modo silencioso: nesse caso ele não mostra mensagens pop-up, apenas muda de cor.</p>
<h3>Instalação automática em várias máquinas</h3>
<p>O instalador aceita os dados na linha de comando, então uma única linha em um script de implantação instala a máquina e a conecta à rede:</p>
<pre class="cmd">orblat-setup-${version}.exe /S /SERVER=${server} /INVITE=${code}</pre>
<p>Um único convite com limite de usos (ou sem limite) serve para um lote inteiro de máquinas.</p>
<h3>Informar os dados depois</h3>
<p>Se o instalador foi executado sem código, abra um prompt de comando como administrador e execute a linha <code>orblat join</code> mostrada acima e, em seguida, <code>orblat -service start</code>.</p>`],
    ['debian', 'Instalação no Debian e no Ubuntu', `
<h3>Pelo repositório de pacotes (recomendado)</h3>
<p>Este servidor publica o seu próprio repositório de pacotes assinado. Adicione a chave e a linha de origem dele, instale o pacote <code>orb-lattice</code>, conecte a máquina à rede e inicie o serviço:</p>
<pre class="cmd">sudo curl -fsSLo /usr/share/keyrings/orb-repo.gpg ${server}/apt/orb-repo.gpg
echo "deb [signed-by=/usr/share/keyrings/orb-repo.gpg] ${server}/apt stable main" | sudo tee /etc/apt/sources.list.d/orb-repo.list
sudo apt update
sudo apt install orb-lattice
sudo orblat join -server ${server} -invite ${code}
sudo systemctl start orblat</pre>
<p><code>orblat join</code> cadastra a máquina e memoriza a rede; o serviço <code>orblat</code> mantém então todas as redes memorizadas conectadas e é iniciado junto com o sistema.</p>
<h3>Atualização</h3>
<p>O cliente é atualizado junto com o resto do sistema:</p>
<pre class="cmd">sudo apt update
sudo apt install --only-upgrade orb-lattice</pre>
<p>O console também pode fazer isso por você (veja “Atualizar o cliente pelo painel”).</p>
<h3>Instalar apenas o arquivo do pacote</h3>
<p>Se a máquina não consegue acessar o repositório, baixe o arquivo <code>.deb</code> da lista de downloads, copie-o para ela e instale-o com <code>sudo apt install ./orb-lattice_${version}_amd64.deb</code>; depois conecte a máquina como acima. Uma máquina assim não é atualizada pelo <code>apt</code>.</p>
<h3>Verificar se o serviço está rodando</h3>
<pre class="cmd">systemctl status orblat
sudo orblat status</pre>
<p>O status lista cada rede com o seu estado; <code>journalctl -u orblat</code> mostra o log do serviço.</p>`],
    ['firststeps', 'Primeiros passos no painel', `
<ol>
<li>Crie um segmento com “Novo segmento”: dê um nome a ele; o servidor escolhe uma sub-rede livre.</li>
<li>Abaixo da tabela de máquinas, crie um código de convite com “Novo convite”.</li>
<li>Instale o cliente em uma máquina e conecte-a com esse código: o cartão de conexão mostra os comandos exatos com o endereço deste servidor e o código.</li>
<li>A máquina aparece na tabela como aguardando. Clique em “Aprovar” e, alguns segundos depois, ela fica on-line.</li>
</ol>
<h3>Aprovação automática</h3>
<p>Nas configurações do segmento, “Aprovar novas máquinas automaticamente” deixa entrar toda máquina com um código válido, sem esperar por você. Mantenha essa opção desativada, a menos que o código fique em mãos de confiança.</p>
<h3>Excluir e ordenar segmentos</h3>
<p>Um segmento é excluído nas configurações dele, após uma confirmação; as suas máquinas perdem a rede na hora e precisam se conectar de novo para voltar. Arraste os segmentos na lista à esquerda para colocá-los na ordem que preferir; um clique com o botão direito em um segmento abre as configurações dele.</p>`],
    ['several', 'Um computador em várias redes', `
<p>Uma máquina pode pertencer a vários segmentos ao mesmo tempo: cada rede recebe o seu próprio adaptador virtual e o seu próprio endereço. Conecte-se a cada uma com o respectivo código de convite:</p>
<pre class="cmd">sudo orblat join -server ${server} -invite ORB-AAAA-AAAA-AAAA
sudo orblat join -server ${server} -invite ORB-BBBB-BBBB-BBBB</pre>
<h3>Conectar-se a outro servidor</h3>
<p>As redes podem vir de servidores diferentes: informe o endereço do outro servidor com <code>-server</code>. Cada rede guarda o seu próprio token.</p>
<h3>Os comandos do cliente</h3>
<pre class="cmd">sudo orblat list
sudo orblat status
sudo orblat down REDE
sudo orblat up REDE
sudo orblat leave REDE</pre>
<p><code>list</code> e <code>status</code> mostram as redes; <code>down</code> desativa uma rede sem esquecê-la, <code>up</code> a ativa novamente; <code>leave</code> sai dela de vez (a máquina desaparece do segmento).</p>
<h3>O que não é possível</h3>
<p>Duas redes com sub-redes sobrepostas não podem coexistir em uma mesma máquina, e não é possível entrar duas vezes no mesmo segmento; o cliente recusa ambos os casos com uma mensagem.</p>`],
    ['table', 'A tabela de membros', `
<h3>Colunas</h3>
<p>O nome com um ponto colorido (verde on-line, cinza off-line, âmbar aguardando, vermelho bloqueada), a etiqueta, o endereço, o endereço MAC, o sistema com o uso de memória e de processador, a plataforma, a versão do cliente (marcada quando está desatualizada), quando a máquina foi vista por último ou há quanto tempo está conectada, a taxa atual de download e de upload e o tráfego total. Algumas colunas são ativadas e desativadas em Configurações.</p>
<h3>Botões da linha</h3>
<p>O lápis renomeia a máquina e edita a nota dela; a etiqueta tem um lápis próprio; o botão de copiar ao lado do endereço copia o endereço. Para máquinas Linux, há o comando do PuTTY, o terminal e, quando o cliente está desatualizado, a atualização. “Registro” mostra as conexões da máquina, “Bloquear” a desliga da rede, “Excluir” a remove.</p>
<h3>Mover e remover</h3>
<p>Arraste uma linha até outro segmento na lista à esquerda, ou use o menu da linha, para mover a máquina para lá: ela mantém a sua identidade, recebe um endereço na nova sub-rede e se reconecta. Remover uma máquina exclui a máquina e o registro de conexões dela; para voltar, ela precisa se conectar de novo com um código de convite.</p>
<h3>Pesquisa, ordenação e exportação</h3>
<p>A caixa de pesquisa filtra por nome, nota e etiqueta; a tecla Esc a limpa. Clique nos cabeçalhos Nome, Plataforma, Visto por último ou Tráfego para ordenar; o navegador se lembra da escolha. “Exportar” salva as máquinas em um arquivo CSV para planilhas, com ou sem os logins salvos.</p>
<h3>O menu da linha</h3>
<p>Um clique com o botão direito em uma linha abre o menu dela: uma cor para a linha, as marcas de Telegram e de e-mail (o sino e o envelope) e a mudança para outro segmento. As marcas escolhem quais máquinas geram avisos quando “Para todas as máquinas” está desativado; as mensagens em si são configuradas em Configurações, onde os botões de teste as verificam.</p>`],
    ['terminal', 'O terminal', `
<p>O botão do terminal abre um login SSH comum em uma máquina Linux, diretamente no navegador. Nenhuma porta é aberta em lugar nenhum: o servidor pede ao cliente que abra, pela conexão que ele já mantém, uma conexão de volta à porta 22 da própria máquina. O login pode ser memorizado; a senha fica guardada de forma cifrada no servidor e nunca volta para a página.</p>
<h3>Do que a máquina precisa</h3>
<p>Um servidor SSH em execução na porta 22 (<code>sudo apt install openssh-server</code>) que aceite login por senha, e um cliente on-line e aprovado.</p>`],
    ['update', 'Atualizar o cliente pelo painel', `
<p>Quando o cliente de uma máquina Linux é mais antigo que o mais recente, a linha dela ganha um botão de atualização. O servidor faz login por SSH e executa <code>apt-get update</code> e <code>apt-get install --only-upgrade orb-lattice</code>. O cliente é reiniciado durante a atualização, então a conexão cai: esse é o final normal. A saída também é gravada em um arquivo de log na máquina. O login precisa ter privilégios de root ou sudo.</p>
<h3>Atualizar todos os clientes de um segmento</h3>
<p>“Atualizar todas” no cabeçalho do segmento lista todas as máquinas desatualizadas. Elas são atualizadas uma de cada vez (o padrão) ou todas ao mesmo tempo; as versões na tabela mudam quando as máquinas se reconectam.</p>`],
    ['settings', 'Configurações', `
<p>A página Configurações reúne as opções de exibição da tabela (coluna PuTTY, botões de terminal e de atualização, nota acima do nome, colunas de sistema, MAC e etiqueta), o idioma da página, as notificações e as senhas salvas. “Deixar as senhas salvas chegarem a esta página” é necessário para as linhas do PuTTY e para exportações com senhas; “Esquecer todos os logins salvos” apaga todos eles. O console do usuário e as páginas do administrador têm sessões separadas: sair de um não encerra o outro.</p>`],
    ['invites', 'Convites', `
<p>Um código de convite tem a forma <code>${code}</code>. Ele pode ter limite de usos e de dias. “Revogar” faz o código deixar de funcionar, “Excluir” tira da lista um código que não vale mais, o botão de copiar o copia. Revogar ou excluir um código nunca afeta as máquinas que já entraram com ele.</p>`],
    ['tray', 'O ícone de notificação (Windows)', `
<p>No Windows, o cliente mostra um ícone ao lado do relógio: verde quando conectado, âmbar enquanto aguarda aprovação ou se reconecta, vermelho quando bloqueado ou parado. O menu dele mostra o endereço, abre este console, desativa e ativa a rede e mostra o log. O cliente procura atualizações a cada seis horas e se atualiza sozinho.</p>`],
    ['check', 'Verificar se tudo funciona', `
<pre class="cmd">sudo orblat status</pre>
<p>O status mostra cada rede com o seu servidor, segmento, endereço e estado.</p>
<h3>Estados do cliente</h3>
<ul>
<li><b>aguardando aprovação</b>: a máquina foi cadastrada; aprove-a na tabela.</li>
<li><b>conectado</b>: a conexão está ativa e o adaptador tem o seu endereço.</li>
<li><b>reconectando</b>: a conexão caiu; o cliente tenta de novo sozinho.</li>
<li><b>bloqueado</b>: o dono bloqueou a máquina; o motivo é exibido.</li>
<li><b>desativado</b>: a rede foi desativada com <code>orblat down</code>.</li>
</ul>
<p>Depois, experimente um <code>ping</code> para o endereço de outra máquina da tabela.</p>`],
    ['using', 'Uso', `
<p>Tudo o que funciona em uma rede local funciona aqui: pastas compartilhadas (SMB), SSH, área de trabalho remota, impressoras, jogos que se encontram por broadcast, backups para uma máquina em casa.</p>
<h3>Acessar as máquinas pelo nome</h3>
<p>Os endereços não mudam enquanto a máquina permanecer no seu segmento, então os nomes podem ser escritos em <code>/etc/hosts</code> (no Windows, <code>C:\\Windows\\System32\\drivers\\etc\\hosts</code>). Máquinas que se anunciam por mDNS ou NetBIOS são encontradas pelo nome sem isso.</p>`],
    ['trouble', 'Se algo não funcionar', `
<ul>
<li><b>A máquina não aparece na tabela.</b> O código foi revogado, esgotado ou expirou, ou o endereço do servidor foi digitado errado; o cliente mostra o motivo.</li>
<li><b>A máquina fica aguardando para sempre.</b> Ela precisa da sua aprovação: clique em “Aprovar”.</li>
<li><b>On-line, mas sem ping.</b> Um firewall na máquina bloqueia o adaptador virtual; libere-o ou libere o ICMP.</li>
<li><b>Ela se reconecta o tempo todo.</b> Uma conexão instável ou um proxy que corta conexões longas; os avisos sobre isso podem ser ativados em Configurações.</li>
<li><b>O terminal não conecta.</b> Não há servidor SSH na porta 22, ou o login por senha está desativado na configuração dele.</li>
<li><b>Duas máquinas com o mesmo endereço.</b> Uma máquina virtual copiada carrega o token da original: execute <code>orblat leave</code> na cópia e conecte-a novamente.</li>
</ul>`],
    ['admin', 'As páginas do administrador do servidor', `
<p>O administrador do servidor trabalha em páginas separadas, em <code>${server}/admin</code>: números do servidor, contas (bloquear, desbloquear, remover), o servidor de e-mail, o cadastro, as regras de bloqueio, os endereços autorizados a abrir essas páginas e a mudança do servidor inteiro para outro por exportação e importação. O administrador não vê os segmentos de ninguém.</p>
<h3>O proxy do servidor</h3>
<p>Onde o Telegram não pode ser acessado diretamente, o administrador define um proxy pelo qual o bot de cada conta envia as suas mensagens. O seu bot e os seus chats continuam sendo seus, em Configurações.</p>`],
  ];
  const toc = sections.map(([id, title]) => `<li><a href="#help-${id}">${title}</a></li>`).join('');
  const body = sections.map(([id, title, html]) => `<section id="help-${id}"><h2>${title}</h2>${html}</section>`).join('');
  return `<div class="help"><h1>Ajuda</h1><nav class="help-toc"><ol>${toc}</ol></nav>${body}</div>`;
});
