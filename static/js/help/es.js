// Ayuda en español. Texto escrito para este idioma; la interfaz se describe en help.js.
help.register('es', function (ctx) {
  const e = help.escape;
  const server = e(ctx.server || '');
  const version = e(ctx.version || '1.0.0');
  const code = 'ORB-XXXX-XXXX-XXXX';
  const sections = [
    ['about', 'Qué es esto', `
<p>ORB-Lattice une sus equipos en un único segmento Ethernet privado a través de Internet. Los equipos de la oficina, de casa y de un servidor alquilado se ven entre sí como si estuvieran conectados al mismo switch: reciben direcciones de una misma subred, se encuentran mediante difusión (broadcast) y se comunican con cualquier protocolo que funcione sobre Ethernet.</p>
<h3>En qué se diferencia de una VPN clásica</h3>
<p>Cada equipo mantiene una sola conexión HTTPS saliente con este servidor (${server}). No hay que abrir ni redirigir nada en los routers, y los equipos detrás de NAT o de un cortafuegos estricto participan como cualquier otro. El servidor conmuta las tramas Ethernet entre los equipos de un segmento según su dirección MAC; nunca las enruta a ningún otro sitio.</p>
<h3>Las partes</h3>
<ul>
<li><b>El servidor</b> es este sitio. Guarda las cuentas, los segmentos y los equipos, y retransmite el tráfico.</li>
<li><b>Una cuenta</b> es suya: inicia sesión con su dirección de correo electrónico y lo administra todo desde esta consola.</li>
<li><b>Un segmento</b> es una red virtual con su propia subred. Una cuenta puede tener varios.</li>
<li><b>El cliente</b> (el programa <code>orblat</code>) se ejecuta en cada equipo, crea un adaptador de red virtual y mantiene la conexión con el servidor.</li>
</ul>`],
    ['account', 'Su cuenta', `
<h3>Registrarse y confirmar la dirección</h3>
<p>En la página de inicio de sesión, elija «Registrarse», escriba su dirección y una contraseña de al menos ocho caracteres. El servidor envía un correo con un enlace; la cuenta funciona en cuanto se abre el enlace. Si el correo no llega, revise la carpeta de correo no deseado y después use «Reenviar el correo de confirmación».</p>
<h3>Contraseña olvidada</h3>
<p>Escriba su dirección en la página de inicio de sesión y elija «¿Olvidaste tu contraseña?». El correo contiene un enlace que sirve una sola vez y durante dos horas. Al establecer una contraseña nueva se cierra la sesión de la cuenta en todos los navegadores.</p>
<h3>Cambiar la contraseña</h3>
<p>El botón «Contraseña» de la barra superior pide la contraseña actual y dos veces la nueva. Después vuelve a iniciar sesión con la contraseña nueva.</p>
<h3>Bloqueo tras contraseñas incorrectas</h3>
<p>Tras varias contraseñas incorrectas seguidas, la cuenta queda bloqueada durante un tiempo (de forma predeterminada, cinco intentos en 15 minutos la bloquean durante 30 minutos). La página indica cuánto tiempo. Restablecer la contraseña por correo levanta el bloqueo de inmediato; también puede hacerlo el administrador del servidor.</p>`],
    ['download', 'Descargas', `
<p>Archivos del cliente publicados en este servidor:</p>
${ctx.downloads || ''}
<p>En los equipos Linux conviene instalar desde el repositorio de paquetes (véase más abajo), que además trae las actualizaciones.</p>`],
    ['windows', 'Instalación en Windows', `
<h3>El instalador</h3>
<p>Ejecute <code>orblat-setup-${version}.exe</code> desde la lista de descargas. Su último paso pide la dirección del servidor y un código de invitación; con ellos el equipo se une de inmediato y el cliente se inicia como servicio.</p>
<h3>La carpeta portátil</h3>
<p>Sin instalar nada, descomprima la versión en carpeta y ejecute en un símbolo del sistema abierto como administrador:</p>
<pre class="cmd">orblat join -server ${server} -invite ${code}
orblat -service install
orblat -service start</pre>
<p>El icono del área de notificación puede funcionar en modo silencioso: entonces no muestra mensajes emergentes, solo su color.</p>
<h3>Instalación desatendida de muchos equipos</h3>
<p>El instalador acepta los datos en su línea de comandos, de modo que una sola línea en un script de despliegue instala un equipo y lo une a la red:</p>
<pre class="cmd">orblat-setup-${version}.exe /S /SERVER=${server} /INVITE=${code}</pre>
<p>Una invitación con un límite de usos (o sin límite) sirve para todo un lote de equipos.</p>
<h3>Introducir los datos más tarde</h3>
<p>Si el instalador se ejecutó sin código, abra un símbolo del sistema como administrador y ejecute la línea <code>orblat join</code> mostrada arriba y, después, <code>orblat -service start</code>.</p>`],
    ['debian', 'Instalación en Debian y Ubuntu', `
<h3>Desde el repositorio de paquetes (recomendado)</h3>
<p>Este servidor publica su propio repositorio de paquetes firmado. Añada su clave y su línea de origen, instale el paquete <code>orb-lattice</code>, únase a la red e inicie el servicio:</p>
<pre class="cmd">sudo curl -fsSLo /usr/share/keyrings/orb-repo.gpg ${server}/apt/orb-repo.gpg
echo "deb [signed-by=/usr/share/keyrings/orb-repo.gpg] ${server}/apt stable main" | sudo tee /etc/apt/sources.list.d/orb-repo.list
sudo apt update
sudo apt install orb-lattice
sudo orblat join -server ${server} -invite ${code}
sudo systemctl start orblat</pre>
<p><code>orblat join</code> da de alta el equipo y recuerda la red; a partir de ahí, el servicio <code>orblat</code> mantiene conectadas todas las redes recordadas y se inicia con el sistema.</p>
<h3>Actualización</h3>
<p>El cliente se actualiza junto con el resto del sistema:</p>
<pre class="cmd">sudo apt update
sudo apt install --only-upgrade orb-lattice</pre>
<p>La consola también puede hacerlo por usted (véase «Actualizar el cliente desde el panel»).</p>
<h3>Instalar solo el archivo del paquete</h3>
<p>Si el equipo no puede acceder al repositorio, descargue el archivo <code>.deb</code> de la lista de descargas, cópielo al equipo e instálelo con <code>sudo apt install ./orb-lattice_${version}_amd64.deb</code>; después únase a la red como se indica arriba. Un equipo así no se actualiza con <code>apt</code>.</p>
<h3>Comprobar que el servicio funciona</h3>
<pre class="cmd">systemctl status orblat
sudo orblat status</pre>
<p>El estado enumera cada red con su situación; <code>journalctl -u orblat</code> muestra el registro del servicio.</p>`],
    ['firststeps', 'Primeros pasos en el panel', `
<ol>
<li>Cree un segmento con «Nuevo segmento»: póngale un nombre; el servidor elige una subred libre.</li>
<li>Debajo de la tabla de equipos, cree un código de invitación con «Nueva invitación».</li>
<li>Instale el cliente en un equipo y únalo a la red con ese código: la tarjeta de conexión muestra los comandos exactos con la dirección de este servidor y el código.</li>
<li>El equipo aparece en la tabla como pendiente. Pulse «Aprobar» y unos segundos después estará en línea.</li>
</ol>
<h3>Aprobación automática</h3>
<p>En la configuración del segmento, «Aprobar equipos nuevos automáticamente» deja entrar a cualquier equipo con un código válido sin esperar su aprobación. Mantenga esta opción desactivada salvo que el código permanezca en manos de confianza.</p>
<h3>Eliminar y ordenar segmentos</h3>
<p>Un segmento se elimina desde su configuración, tras una confirmación; sus equipos pierden la red de inmediato y deben volver a unirse para regresar. Arrastre los segmentos en la lista de la izquierda para ponerlos en el orden que prefiera; un clic derecho en un segmento abre su configuración.</p>`],
    ['several', 'Un equipo en varias redes', `
<p>Un equipo puede pertenecer a varios segmentos a la vez: cada red recibe su propio adaptador virtual y su propia dirección. Únase a cada una con su propio código de invitación:</p>
<pre class="cmd">sudo orblat join -server ${server} -invite ORB-AAAA-AAAA-AAAA
sudo orblat join -server ${server} -invite ORB-BBBB-BBBB-BBBB</pre>
<h3>Unirse a otro servidor</h3>
<p>Las redes pueden proceder de servidores distintos: indique la dirección del otro servidor con <code>-server</code>. Cada red conserva su propio token.</p>
<h3>Los comandos del cliente</h3>
<pre class="cmd">sudo orblat list
sudo orblat status
sudo orblat down RED
sudo orblat up RED
sudo orblat leave RED</pre>
<p><code>list</code> y <code>status</code> muestran las redes; <code>down</code> desactiva una sin olvidarla, <code>up</code> la vuelve a activar; <code>leave</code> la abandona definitivamente (el equipo desaparece del segmento).</p>
<h3>Lo que no se puede hacer</h3>
<p>Dos redes cuyas subredes se solapan no pueden convivir en un equipo, y no es posible unirse dos veces al mismo segmento; el cliente rechaza ambas cosas con un mensaje.</p>`],
    ['table', 'La tabla de miembros', `
<h3>Columnas</h3>
<p>El nombre con un punto de color (verde en línea, gris desconectado, ámbar pendiente, rojo bloqueado), la etiqueta, la dirección, la dirección MAC, el sistema con la memoria y la carga del procesador, la plataforma, la versión del cliente (marcada cuando está desactualizada), cuándo se vio el equipo por última vez o cuánto tiempo lleva conectado, la velocidad actual de bajada y de subida, y el tráfico total. Algunas columnas se activan y desactivan en Configuración.</p>
<h3>Botones de la fila</h3>
<p>El lápiz cambia el nombre del equipo y edita su nota; la etiqueta tiene su propio lápiz; el botón de copiar junto a la dirección la copia. Para los equipos Linux están el comando de PuTTY, el terminal y, cuando el cliente está desactualizado, la actualización. «Registro» muestra las conexiones del equipo, «Bloquear» lo desconecta, «Eliminar» lo quita.</p>
<h3>Mover y eliminar</h3>
<p>Arrastre una fila sobre otro segmento de la lista de la izquierda, o use el menú de la fila, para mover allí el equipo: conserva su identidad, recibe una dirección de la nueva subred y se vuelve a conectar. Eliminar un equipo lo borra junto con su registro de conexiones; para volver, tiene que unirse de nuevo con un código de invitación.</p>
<h3>Búsqueda, ordenación y exportación</h3>
<p>El cuadro de búsqueda filtra por nombre, nota y etiqueta; Esc lo vacía. Haga clic en los encabezados Nombre, Plataforma, Última vez o Tráfico para ordenar; el navegador recuerda la elección. «Exportar» guarda los equipos en un archivo CSV para una hoja de cálculo, con o sin las credenciales guardadas.</p>
<h3>El menú de la fila</h3>
<p>Un clic derecho en una fila abre su menú: un color para la fila, las marcas de Telegram y de correo (la campana y el sobre) y el traslado a otro segmento. Las marcas eligen qué equipos generan avisos cuando «Para todos los equipos» está desactivado; los mensajes en sí se configuran en Configuración, donde los botones de prueba permiten comprobarlos.</p>`],
    ['terminal', 'El terminal', `
<p>El botón del terminal abre un inicio de sesión SSH normal en un equipo Linux directamente en el navegador. No se abre ningún puerto en ninguna parte: el servidor pide al cliente que abra, a través de su enlace existente, una conexión de vuelta al puerto 22 de su propio equipo. Las credenciales pueden recordarse; la contraseña se guarda cifrada en el servidor y nunca vuelve a la página.</p>
<h3>Qué necesita el equipo</h3>
<p>Un servidor SSH en funcionamiento en el puerto 22 (<code>sudo apt install openssh-server</code>) que acepte inicios de sesión con contraseña, y un cliente aprobado y en línea.</p>`],
    ['update', 'Actualizar el cliente desde el panel', `
<p>Cuando el cliente de un equipo Linux es más antiguo que el más reciente, su fila recibe un botón de actualización. El servidor inicia sesión por SSH y ejecuta <code>apt-get update</code> y <code>apt-get install --only-upgrade orb-lattice</code>. El cliente se reinicia durante la actualización, así que la conexión se corta: ese es el final normal. La salida también se escribe en un archivo de registro en el equipo. El usuario necesita permisos de root o sudo.</p>
<h3>Actualizar todos los clientes de un segmento</h3>
<p>«Actualizar todos», en la cabecera del segmento, enumera todos los equipos desactualizados. Se actualizan de uno en uno (opción predeterminada) o todos a la vez; las versiones de la tabla cambian cuando los equipos se vuelven a conectar.</p>`],
    ['settings', 'Configuración', `
<p>La página Configuración reúne las opciones de visualización de la tabla (columna de PuTTY, botones de terminal y de actualización, nota encima del nombre, columnas de sistema, MAC y etiqueta), el idioma de la página, las notificaciones y las contraseñas guardadas. «Dejar que las contraseñas guardadas lleguen a esta página» es necesario para las líneas de PuTTY y las exportaciones con contraseñas; «Olvidar todos los inicios de sesión guardados» los borra todos. La consola de usuario y las páginas del administrador tienen sesiones independientes: cerrar la sesión en una no cierra la otra.</p>`],
    ['invites', 'Invitaciones', `
<p>Un código de invitación tiene este aspecto: <code>${code}</code>. Puede limitarse en número de usos y en días. «Revocar» inutiliza un código, «Eliminar» quita de la lista un código que ya no sirve, el botón de copiar lo copia. Revocar o eliminar un código nunca afecta a los equipos que ya se unieron con él.</p>`],
    ['tray', 'El icono de notificación (Windows)', `
<p>En Windows, el cliente muestra un icono junto al reloj: verde cuando está conectado, ámbar mientras espera la aprobación o se vuelve a conectar, rojo cuando está bloqueado o detenido. Su menú muestra la dirección, abre esta consola, desactiva y activa la red y muestra el registro. El cliente busca actualizaciones cada seis horas y se actualiza solo.</p>`],
    ['check', 'Comprobar que todo funciona', `
<pre class="cmd">sudo orblat status</pre>
<p>El estado muestra cada red con su servidor, segmento, dirección y situación.</p>
<h3>Estados del cliente</h3>
<ul>
<li><b>esperando aprobación</b>: dado de alta; apruebe el equipo en la tabla.</li>
<li><b>conectado</b>: el enlace está activo y el adaptador tiene su dirección.</li>
<li><b>reconectando</b>: el enlace se cayó; el cliente lo vuelve a intentar por sí solo.</li>
<li><b>bloqueado</b>: el propietario bloqueó el equipo; se muestra el motivo.</li>
<li><b>desactivado</b>: la red se desactivó con <code>orblat down</code>.</li>
</ul>
<p>Después pruebe un <code>ping</code> a la dirección de otro equipo de la tabla.</p>`],
    ['using', 'Uso', `
<p>Todo lo que funciona en una red local funciona aquí: carpetas compartidas (SMB), SSH, escritorio remoto, impresoras, juegos que se encuentran mediante difusión, copias de seguridad en un equipo de casa.</p>
<h3>Acceder a los equipos por su nombre</h3>
<p>Las direcciones no cambian mientras un equipo permanezca en su segmento, así que pueden escribirse nombres en <code>/etc/hosts</code> (en Windows, <code>C:\\Windows\\System32\\drivers\\etc\\hosts</code>). Los equipos que se anuncian por mDNS o NetBIOS se encuentran por su nombre sin necesidad de ello.</p>`],
    ['trouble', 'Si algo no funciona', `
<ul>
<li><b>El equipo no aparece en la tabla.</b> El código está revocado, agotado o caducado, o la dirección del servidor está mal escrita; el cliente muestra el motivo.</li>
<li><b>El equipo espera indefinidamente.</b> Necesita su aprobación: pulse «Aprobar».</li>
<li><b>En línea, pero sin ping.</b> Un cortafuegos del equipo bloquea el adaptador virtual; permítalo, o permita ICMP.</li>
<li><b>Se reconecta una y otra vez.</b> Una conexión inestable o un proxy que corta las conexiones largas; los avisos sobre ello pueden activarse en Configuración.</li>
<li><b>El terminal no se conecta.</b> No hay servidor SSH en el puerto 22, o el inicio de sesión con contraseña está desactivado en su configuración.</li>
<li><b>Dos equipos con la misma dirección.</b> Una máquina virtual copiada lleva el token del original: ejecute <code>orblat leave</code> en la copia y vuelva a unirla a la red.</li>
</ul>`],
    ['admin', 'Las páginas del administrador del servidor', `
<p>El administrador del servidor trabaja en páginas aparte, en <code>${server}/admin</code>: cifras del servidor, cuentas (bloquear, desbloquear, eliminar), el servidor de correo, el registro, las reglas de bloqueo, las direcciones desde las que se pueden abrir esas páginas y el traslado del servidor completo a otro mediante exportación e importación. El administrador no ve los segmentos de nadie.</p>
<h3>El proxy común del servidor</h3>
<p>Donde no se puede acceder a Telegram directamente, el administrador configura un proxy a través del cual el bot de cada cuenta envía sus mensajes. Su bot y sus chats siguen siendo suyos, en Configuración.</p>`],
  ];
  const toc = sections.map(([id, title]) => `<li><a href="#help-${id}">${title}</a></li>`).join('');
  const body = sections.map(([id, title, html]) => `<section id="help-${id}"><h2>${title}</h2>${html}</section>`).join('');
  return `<div class="help"><h1>Ayuda</h1><nav class="help-toc"><ol>${toc}</ol></nav>${body}</div>`;
});
